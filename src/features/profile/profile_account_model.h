#pragma once

#include "core/supabase/supabase_auth.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/sync/supabase_auth_service.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <string>
#include <string_view>

namespace varnelo {

class VarneloController;

// What the account forms need: the controller's sign-in calls and the remembered login fields.
class ProfileAccountPort {
public:
    virtual ~ProfileAccountPort() = default;

    virtual QCoro::Task<> sendOtp(std::string email) = 0;
    virtual QCoro::Task<> verifyOtp(std::string email, std::string code, OtpType type) = 0;
    virtual QCoro::Task<UsernameLoginResult> signInWithUsername(std::string identifier,
                                                                std::string password) = 0;
    virtual QCoro::Task<RegistrationStartResult> startRegistration(std::string email, std::string password,
                                                                   std::string username) = 0;
    virtual QCoro::Task<> finalizeRegistration(std::string password, std::string username) = 0;

    virtual RememberedLoginFields loadRememberedLoginFields() = 0;
    virtual void saveRememberedEmail(std::string_view email) = 0;
    virtual void saveRememberedUsername(std::string_view username) = 0;
};

// The app's port: the controller (which re-initialises after a sign-in) and the local cache.
class ControllerProfileAccountPort final : public ProfileAccountPort {
public:
    ControllerProfileAccountPort(VarneloController& controller, LocalCacheService& cache);

    QCoro::Task<> sendOtp(std::string email) override;
    QCoro::Task<> verifyOtp(std::string email, std::string code, OtpType type) override;
    QCoro::Task<UsernameLoginResult> signInWithUsername(std::string identifier,
                                                        std::string password) override;
    QCoro::Task<RegistrationStartResult> startRegistration(std::string email, std::string password,
                                                           std::string username) override;
    QCoro::Task<> finalizeRegistration(std::string password, std::string username) override;
    RememberedLoginFields loadRememberedLoginFields() override;
    void saveRememberedEmail(std::string_view email) override;
    void saveRememberedUsername(std::string_view username) override;

private:
    VarneloController& controller_;
    LocalCacheService& cache_;
};

// The account card while nobody is signed in: the three sign-in forms (username and password,
// e-mail code, registration), their fields, validation and messages. Every handler catches its
// failures and shows them as the error line; after each wait it goes on only while the model
// exists. Passwords and codes live only in the fields and the calls, never in a log or a store.
class ProfileAccountModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the profile page model")
    Q_PROPERTY(QString loginMode READ loginMode NOTIFY formChanged)
    Q_PROPERTY(QString modeHint READ modeHint NOTIFY formChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY fieldsChanged)
    Q_PROPERTY(QString identifier READ identifier WRITE setIdentifier NOTIFY fieldsChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY fieldsChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY fieldsChanged)
    Q_PROPERTY(QString registerUsername READ registerUsername WRITE setRegisterUsername NOTIFY fieldsChanged)
    Q_PROPERTY(QString registerPassword READ registerPassword WRITE setRegisterPassword NOTIFY fieldsChanged)
    Q_PROPERTY(QString registerConfirm READ registerConfirm WRITE setRegisterConfirm NOTIFY fieldsChanged)
    Q_PROPERTY(bool codeSent READ codeSent NOTIFY formChanged)
    Q_PROPERTY(bool passwordVisible READ passwordVisible WRITE setPasswordVisible NOTIFY formChanged)
    Q_PROPERTY(bool submitting READ submitting NOTIFY formChanged)
    Q_PROPERTY(QString loginError READ loginError NOTIFY formChanged)
    Q_PROPERTY(QString loginInfo READ loginInfo NOTIFY formChanged)

public:
    enum class Mode { username, email, registration };

    // `port` must outlive the model; `snackBar` shows a message for 4 s.
    ProfileAccountModel(ProfileAccountPort& port, std::function<void(const QString&)> snackBar,
                        QObject* parent = nullptr);
    ~ProfileAccountModel() override;

    Mode mode() const { return mode_; }
    QString loginMode() const;
    QString modeHint() const;
    QString email() const { return email_; }
    QString identifier() const { return identifier_; }
    QString password() const { return password_; }
    QString code() const { return code_; }
    QString registerUsername() const { return registerUsername_; }
    QString registerPassword() const { return registerPassword_; }
    QString registerConfirm() const { return registerConfirm_; }
    bool codeSent() const { return codeSent_; }
    bool passwordVisible() const { return passwordVisible_; }
    bool submitting() const { return submitting_; }
    QString loginError() const { return loginError_; }
    QString loginInfo() const { return loginInfo_; }
    OtpType registrationCodeType() const { return registrationCodeType_; }

    // An edit of the e-mail field of the e-mail code form also withdraws a sent code and the
    // messages.
    void setEmail(const QString& text);
    void setIdentifier(const QString& text);
    void setPassword(const QString& text);
    void setCode(const QString& text);
    void setRegisterUsername(const QString& text);
    void setRegisterPassword(const QString& text);
    void setRegisterConfirm(const QString& text);
    void setPasswordVisible(bool visible);

    // A tab: "username", "email" or "register"; resets the form.
    Q_INVOKABLE void selectMode(const QString& mode);
    Q_INVOKABLE void resetLoginForm();
    Q_INVOKABLE void submitUsernameLogin();
    Q_INVOKABLE void sendEmailCode();
    Q_INVOKABLE void verifyEmailCode();
    Q_INVOKABLE void submitRegistration();

    // The flows themselves (the invokables start them unawaited); none throws.
    QCoro::Task<> usernameLoginFlow();
    QCoro::Task<> sendEmailCodeFlow();
    QCoro::Task<> verifyEmailCodeFlow();
    QCoro::Task<> registrationFlow();
    // Fills the username and e-mail fields from the remembered login fields.
    void restoreRememberedLoginFields();

signals:
    void formChanged();
    void fieldsChanged();

private:
    void _setMessages(QString error, QString info);
    void _clearSecrets();

    ProfileAccountPort& port_;
    std::function<void(const QString&)> snackBar_;
    Mode mode_ = Mode::username;
    QString email_;
    QString identifier_;
    QString password_;
    QString code_;
    QString registerUsername_;
    QString registerPassword_;
    QString registerConfirm_;
    bool codeSent_ = false;
    OtpType registrationCodeType_ = OtpType::signup;
    bool passwordVisible_ = false;
    bool submitting_ = false;
    QString loginError_;
    QString loginInfo_;
};

} // namespace varnelo
